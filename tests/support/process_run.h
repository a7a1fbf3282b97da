// Running a program as the network software or a sysop would: in a
// directory, with standard input empty and standard output captured.
// (Not named process.h: on Windows that is the C runtime's header, which
// pthread.h and unistd.h include.)
#ifndef MORV_SUPPORT_PROCESS_RUN_H
#define MORV_SUPPORT_PROCESS_RUN_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace th {

struct RunResult {
    int status = -1;     // exit status 0-255, or -1 when killed (or, on Windows,
                         // ended with a code beyond 255)
    int signal = 0;      // the signal that ended it, if any (POSIX)
    bool killed = false; // ended by kill() below (POSIX: by SIGKILL)
    // Everything written to standard output, as text. On Windows the C
    // runtime's standard output is in text mode, which writes each \n as
    // CR LF: each CR LF is read back as the \n it was (console_text()).
    std::string out;
};

// Console bytes as the text written: on Windows each CR LF becomes \n
// again, as a text-mode reader takes it; elsewhere the bytes themselves.
std::string console_text(const std::string &bytes);

// Runs `exe` with `args` in directory `cwd`, standard input empty, with
// TZ=UTC unless `env` sets TZ; `env` holds extra NAME=value entries.
// Standard error stays the caller's. A run that takes more than two
// minutes is killed (POSIX: by SIGALRM).
// A `fsize_limit` of 0 or more becomes the child's file-size limit
// (RLIMIT_FSIZE) in bytes, as a full or limited disk would stop a write.
// Windows has no such limit: asking for one there throws.
RunResult run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
              const std::vector<std::string> &env = {}, int64_t fsize_limit = -1);

// The same, in the background: start() returns at once, finish() waits
// for the program to end and gives what run() gives.
struct Child {
#ifdef _WIN32
    void *process = nullptr; // its process handle
    void *out = nullptr;     // the scratch file its standard output goes to
    uint64_t started_ms = 0; // when it started (GetTickCount64)
#else
    int pid = -1;
    int out_fd = -1; // its standard output
#endif
};
Child start(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
            const std::vector<std::string> &env = {}, int64_t fsize_limit = -1);
RunResult finish(Child &c);
// Ends the program at once, as a crash or the operator would (POSIX:
// SIGKILL; Windows: TerminateProcess). finish() still has to be called.
void kill(Child &c);

// The calendar of `t` as a run's banner shows it: in UTC on POSIX, where
// runs get TZ=UTC; in the system's time zone on Windows, whose programs
// take the zone from the system's settings and not from TZ.
struct tm run_tm(time_t t);
// Whether that zone is UTC all year (on POSIX, for the runs, always).
bool runs_in_utc();

// Whether the programs run under Wine rather than on Windows (on POSIX,
// never). Wine keeps a removed file that is still open under its name
// until its last handle goes, and does not say it is being removed.
bool under_wine();

// `path` as the host's own programs take it: on Windows with its
// separators, and a Unix path (a build on Linux run under Wine) in the
// drive form that Wine gives it. On POSIX, `path` itself.
std::string native_path(const std::string &path);

#ifndef _WIN32
// Waits for child `pid` and fills r.status / r.signal from how it ended.
void wait_for(int pid, RunResult &r);
#endif

} // namespace th

#endif
