// An exclusive lock on a file held from the test process, as the network
// software (or a second sender or receiver) holds one while it works on the
// file: on POSIX its flock, taken here directly; Windows has no flock, and
// there the lock is the one the programs' host takes.
#ifndef MORV_SUPPORT_HELD_LOCK_H
#define MORV_SUPPORT_HELD_LOCK_H

#include <string>

namespace host {
class File;
}

namespace th {

class HeldLock {
  public:
    // Opens `path` (created when missing) and locks it; a failure fails
    // the test.
    explicit HeldLock(const std::string &path);
    ~HeldLock() { release(); }
    HeldLock(const HeldLock &) = delete;
    HeldLock &operator=(const HeldLock &) = delete;
    // Appends through the locked opening; whether all was written.
    bool append(const std::string &bytes);
    // Lets go of the lock and the file.
    void release();

  private:
#ifdef _WIN32
    host::File *f_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace th

#endif
