// `morvutil check`: the setup in the BBS main directory as both programs
// would find it, each part said, and every fault collected for the end.
#ifndef MORV_MORVUTIL_CHECK_H
#define MORV_MORVUTIL_CHECK_H

#include <string>
#include <vector>

#include "MORVUTIL/morvutil.h"
#include "common/config.h"
#include "common/logtext.h"

struct Check {
    explicit Check(host::Host &h) : fs(h) {}
    dos::Fs fs;
    SenderConfig cfg;
    std::vector<std::string> faults;
    int setaside = 0; // set-aside files listed, for the sysop to look into
    bool host_failed = false;
    bool receive_only = false; // morvsnd.cfg has line 1 alone: no sender

    void fault(const std::string &what) { faults.push_back(what); }
    // A fault that is the host's: the answer cannot be told.
    void failed(const std::string &what, const host::Status &st)
    {
        host_failed = true;
        faults.push_back(what + ": " + fs.describe(st));
    }
};

// ", as RESOLVED" when the disk spells the directory `dir` otherwise (in
// another case: the programs match names without regard to case); empty
// when it differs at most in its separators.
std::string spelled_as(const std::string &dir, const std::string &resolved);

// A directory of morvsnd.cfg as the report shows it: each byte that would
// not show as itself (a control character, one outside ASCII, a blank or
// tab that ends a name) written \xHH.
std::string shown_dir(const std::string &dir);

// Takes a UTF-8 byte-order mark off the start of *text, as the programs
// take it off the start of morvsnd.cfg and alias.net; whether there was one.
bool skip_bom(std::string *text);

// One line of the report, indented by `indent` blanks, its text made safe;
// an empty line between parts. Neither is printed when only the faults are
// asked for.
void say(int indent, const std::string &text);
void say_gap();
void say_faults_only(bool quiet);

// morvsnd.cfg's bytes that the report cannot show as they are (a byte-order
// mark, a control character, a blank or tab at a line's end), each line
// holding one shown escaped with what to do. `refused`: the programs'
// reading already refused the file, and said why.
void check_config_bytes(Check &c, bool refused);
// Whether morvsnd.cfg holds nothing after line 1: a setup that receives
// only.
bool config_is_line1_only(Check &c);

// Warns when lines 1 and 2 look swapped: line 1 names a directory holding
// header files (*.msg), line 2 one holding none but other files.
void check_line_order(Check &c);

// Network `n`, not connected: a fault unless some line of alias.net takes
// its files to a connected network.
void check_alias_route(Check &c, int n);

// What a failed receiver run left in a network directory (temp59.net), and
// a p59.net that the network software has not taken for a day.
void check_leftovers(Check &c, int n, const std::string &dir, int record);

// Where the sender sends a file for system `dest` of network `net`, found
// as it finds it: directly, through an alias (net and dest replaced), or
// not at all.
enum class Way { Direct, Alias, Undefined, NoRoute, Unknown };
struct Route {
    Way way;
    int16_t net, dest;
};
Route find_route(Check &c, int16_t net, int16_t dest);

// Every header waiting in the spool: the route its file would take, or why
// it cannot go; counted by route and cause, the first few named.
void check_spool(Check &c);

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

// A setup that receives only: eprogs.net in the directory `dir` of record
// .`index` of data/networks.dat, each of its lines for minor type 59 said;
// how many there are (-1: it cannot be read).
int check_record_eprogs(Check &c, int index, const std::string &dir);

// data/networks.dat and alias.net.
void check_networks_dat(Check &c);
void check_aliases(Check &c);

#endif
