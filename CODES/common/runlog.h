// A program's run log: a DOS text file appended to by every run, open from
// the run's banner to its end. Its lines are buffered, so a full disk may
// show only when it is closed; the close then says so on the console.
#ifndef MORV_COMMON_RUNLOG_H
#define MORV_COMMON_RUNLOG_H

#include <memory>
#include <string>

#include "dos/file.h"
#include "dos/fs.h"

class RunLog {
  public:
    explicit RunLog(const char *name) : name_(name) {}
    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;
    // A log not closed (a run that ends early) closes with its handle;
    // close() is the way that says a failure.
    ~RunLog() = default;

    // Opens (or makes) the log in the current directory. A log that is not
    // an ordinary file (a named pipe, a directory) is not opened.
    host::Status open(dos::Fs &fs);
    // Writes the banner: `format` with %X and %x for the time of the run.
    void banner(const char *format);
    void printf(const char *fmt, ...) MORV_PRINTF_FORMAT(2, 3);
    // Sends what is buffered on; a failure is the log's failure.
    host::Status flush();
    // The log's lock, which a run holds while it lives.
    host::Status lock();
    // Closes. When the log could not be written, says so on the console
    // ("Unable to write NAME: REASON !") and returns false.
    bool close();

    const char *name() const { return name_; }
    dos::File *file() const { return file_.get(); }

  private:
    const char *name_;
    dos::Fs *fs_ = nullptr;
    std::unique_ptr<dos::File> file_;
};

// Formats a banner: `format` with %X replaced by the local time of `t` as
// HH:MM:SS and %x by its date as "Www Mmm D, YYYY" (English names whatever
// the locale), at most 79 characters.
std::string format_banner(host::Host &h, const char *format, int64_t t);

#endif
