// What must be on stable storage before the step that depends on it: the
// packets before the sender deletes their headers, the received files
// before the receiver gives them their names and removes the packet file.
// Gathered as they are written and made durable together, in one call to
// the host, which may keep the promise more cheaply for many at once.
#ifndef MORV_COMMON_DURABLE_H
#define MORV_COMMON_DURABLE_H

#include <set>
#include <string>

#include "dos/fs.h"

class Durable {
  public:
    // A file whose data must be durable (its host path, as dos::File gives it).
    void file(const std::string &host_path);
    // A directory (a prefix) whose names must be durable.
    void dir(const std::string &dir_prefix);
    bool empty() const { return files_.empty() && dirs_.empty(); }
    size_t files() const { return files_.size(); }
    // Makes all of it durable, then forgets it. On a failure it is kept.
    host::Status commit(dos::Fs &fs);

  private:
    std::set<std::string> files_; // a file written many times is synced once
    std::set<std::string> dirs_;
};

#endif
