// Runs of the two programs inside the test process, on a fault host over
// the real one or over a host held in memory: the program's own code from
// its command line to its exit status, with what it prints captured, and
// the fault host's plan applied.
// A run the plan stops ends there as a killed one would: the fault host
// refuses every later operation, so the files are as the kill left them.
#ifndef MORV_TESTS_INPROCESS_H
#define MORV_TESTS_INPROCESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fault_host.h"
#include "harness.h"

namespace mh {
class MemHost;
}

namespace ip {

struct Run {
    th::RunResult r;      // the exit status main would give, and the console
    bool stopped = false; // the plan stopped it
    std::vector<fh::Record> trace;
    std::vector<std::string> cut_problems; // what a power cut could not undo
};

// Whether the runs' syncs reach the disk (they do unless this says
// otherwise). Suites of thousands of runs that ask only the power-cut model
// what a sync keeps leave them out: on a real disk they cost more than the
// runs.
void syncs_reach_disk(bool on);

// morvsnd with `args`, in `cwd`.
Run sender(const std::string &cwd, const fh::Plan &plan = {},
           const std::vector<std::string> &args = {});
// morvrcv with `args` (the network software's: a packet file and ".N"), in `cwd`.
Run receiver(const std::string &cwd, const std::vector<std::string> &args,
             const fh::Plan &plan = {});
// The same on `mem`, in its directory `cwd`: nothing reaches the disk, and
// a power cut is the host's own (every sync reaches it).
Run sender(mh::MemHost &mem, const std::string &cwd, const fh::Plan &plan = {},
           const std::vector<std::string> &args = {});
Run receiver(mh::MemHost &mem, const std::string &cwd, const std::vector<std::string> &args,
             const fh::Plan &plan = {});

// File operations done beside a run, as the game or the network software
// does them: paths relative to the BBS directory `cwd`, each operation
// through an opening of its own (never the program's). One that fails says
// so on standard error; the run's checks then fail on what it left.
struct Files {
    std::string cwd;
    std::string read(const std::string &rel) const;
    // Creates or empties the file and writes `bytes` (the shell's >).
    void write(const std::string &rel, const std::string &bytes) const;
    // Appends (the shell's >>).
    void append(const std::string &rel, const std::string &bytes) const;
    // Writes `bytes` over the file's own at `offset`, neither cutting nor
    // (beyond them) growing it.
    void overwrite(const std::string &rel, int64_t offset, const std::string &bytes) const;
    void copy(const std::string &from, const std::string &to) const;
    // Renames, replacing a file of the new name (mv).
    void move(const std::string &from, const std::string &to) const;
};

// For Plan::call_before: `act` on the files of `cwd`, beside the program.
std::function<void()> beside(const std::string &cwd, std::function<void(const Files &)> act);

// The number of the first operation of `kind` on a path that ends in
// `tail` (the last one with `last`); 0 when there is none. Each '/' of
// `tail` stands for the host's separator.
long find_op(const std::vector<fh::Record> &trace, fh::OpKind kind, const std::string &tail,
             bool last = false);

bool is_write(const fh::Record &r);

} // namespace ip

#endif
