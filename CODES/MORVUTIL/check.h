// `morvutil check`: the setup in the BBS main directory as both programs
// would find it, each part said, and every fault collected for the end.
#ifndef MORV_MORVUTIL_CHECK_H
#define MORV_MORVUTIL_CHECK_H

#include <string>
#include <vector>

#include "MORVSND/morvsnd.h"
#include "MORVUTIL/morvutil.h"

struct Check {
    explicit Check(host::Host &h) : s(h) {}
    // The sender's own state, so that routes are found as it finds them.
    Sender s;
    SenderConfig cfg;
    std::vector<std::string> faults;
    int setaside = 0; // set-aside files listed, for the sysop to look into
    bool host_failed = false;

    void fault(const std::string &what) { faults.push_back(what); }
    // A fault that is the host's: the answer cannot be told.
    void failed(const std::string &what, const host::Status &st)
    {
        host_failed = true;
        faults.push_back(what + ": " + s.text(st));
    }
};

// ", as RESOLVED" when the disk spells the directory `dir` otherwise (in
// another case: the programs match names without regard to case); empty
// when it differs at most in its separators.
std::string spelled_as(const std::string &dir, const std::string &resolved);

// One line of the report, indented by `indent` blanks, its text made safe.
void say(int indent, const std::string &text);

// The network directory of network `n` (1 to 10): connected or not, its
// packet file, its eprogs.net.
void check_network(Check &c, int n);

// Lines of networks that name one directory (in other spellings, or
// through a link): each is a fault.
void check_shared_dirs(Check &c);

// The receiver's and the sender's set-aside files in the directory `dir`
// (a prefix; network `net`, or 0 for the main directory), each with what it
// holds and the command that recovers it: the sender's (its packets come
// from this system, number `sysnum` there) are sent again on `net`, the
// receiver's delivered into the inbound directory.
void check_setaside(Check &c, const std::string &dir, int net, unsigned sysnum);

// data/networks.dat and alias.net.
void check_networks_dat(Check &c);
void check_aliases(Check &c);

#endif
