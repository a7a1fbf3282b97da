// What the tests of the sender's runs share: a scratch BBS main directory
// for the real morvsnd, a run of it with what it added to its log, and the
// checks of the exact console, log and packet bytes a run must leave.
#ifndef MORV_SENDER_BBS_H
#define MORV_SENDER_BBS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "fault_host.h"
#include "harness.h"

namespace sendtest {

using Lines = std::vector<std::string>;

extern const char START[]; // the console's first line
extern const char DONE[];  // the log's last lines of a run that went through

// The console's last line: what the run sent, kept and moved aside.
std::string summary(int sent, int kept, int moved_aside = 0);

struct Outcome {
    th::RunResult r;
    time_t t0 = 0, t1 = 0; // the clock just before and just after the run
    std::string log;       // what this run added to morvsnd.log
};

// The run's part of the log is its banner, stamped within the run, and then
// exactly `body` (written with \n, stored with CR LF).
::testing::AssertionResult log_is(const Outcome &o, const std::string &body);

// One packet as the sender must write it: sealed (th::sealed) unless the
// run was told --no-checksum.
struct Want {
    uint16_t tosys;
    uint16_t fromsys;
    std::string fn;
    std::string payload;
    bool sealed = true;
};

// From byte `from` to its end, `file` holds exactly the packets `want`, in
// this order, each stamped (daten) within the run.
::testing::AssertionResult packets_are(const std::string &file, size_t from,
                                       const std::vector<Want> &want, const Outcome &o);

// `names` in the order in which the directory `dir` holds them: the order
// of a listing.
Lines in_dir_order(const std::string &dir, Lines names);

// What a path holds: absent, a directory, a symbolic link, or a file's bytes.
std::string state(const std::string &path);

// state() of everything under `root`, by relative path ("/" between names).
std::map<std::string, std::string> tree(const std::string &root);

// A scratch BBS main directory for the sender.
struct Bbs {
    th::TempDir dir;

    std::string at(const std::string &rel) const { return dir / rel; }
    void put(const std::string &rel, const std::string &bytes) const;
    void link(const std::string &rel, const std::string &target) const;
    // morvsnd.cfg: line 1 (the receiver's), the spool directory, the networks.
    void config(const Lines &nets, const std::string &spool = "spool/") const;
    // Directory netN/, holding callout.net when the network is connected.
    void network(int n, bool connected) const;
    // A header file in the spool directory, followed by some message text.
    void queue(const std::string &msg, const std::string &subject, int16_t net, int16_t node,
               int16_t org = 9) const;
    // Network 1 (net1/, connected) with `p59` in its p59.net, and a.msg
    // queued to 1/5 carrying spool/f.dat, which holds "league".
    void one_queued_beside(const std::string &p59) const;
    // Runs morvsnd here with `args`, `env` added to its environment.
    Outcome run(int64_t fsize_limit = -1, const std::vector<std::string> &args = {},
                const std::vector<std::string> &env = {}) const;
    // Runs morvsnd's code here inside the test process, on the fault host
    // with `plan`; *trace (when given) gets the host operations.
    Outcome run_with(const fh::Plan &plan, std::vector<fh::Record> *trace = nullptr) const;
};

// "net1/" .. "netN/"
Lines net_lines(int count);

} // namespace sendtest

#endif
