// Running a program as the network software or a sysop would: in a
// directory, with standard input empty and standard output captured.
#ifndef MORV_SUPPORT_PROCESS_H
#define MORV_SUPPORT_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace th {

struct RunResult {
    int status = -1;       // exit status 0-255, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, if any
    std::string out;       // everything written to standard output
};

// Runs `exe` with `args` in directory `cwd`, standard input empty, with
// TZ=UTC unless `env` sets TZ; `env` holds extra NAME=value entries. A run
// that takes more than two minutes is killed by SIGALRM.
// A `fsize_limit` of 0 or more becomes the child's file-size limit
// (RLIMIT_FSIZE) in bytes, as a full or limited disk would stop a write.
RunResult run(const std::string &exe, const std::vector<std::string> &args,
              const std::string &cwd, const std::vector<std::string> &env = {},
              int64_t fsize_limit = -1);

// The same, in the background: start() returns at once, finish() waits
// for the program to end and gives what run() gives.
struct Child {
    int pid = -1;
    int out_fd = -1; // its standard output
};
Child start(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
            const std::vector<std::string> &env = {}, int64_t fsize_limit = -1);
RunResult finish(Child &c);

// Waits for child `pid` and fills r.status / r.signal from how it ended.
void wait_for(int pid, RunResult &r);

} // namespace th

#endif
